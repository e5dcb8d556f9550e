#pragma once
// A multi-sample stack: every recording of one stroke type of one kit piece, played at a pitch ratio.

class iMultiSample
{
public:
    virtual double getPitchRatio() const = 0;
    virtual void setPitchRatio(double iRatio) = 0;
    virtual ~iMultiSample() = default;
};
